// A stand-in for the Discord desktop client's IPC socket: listens on a Unix
// socket, speaks the frame format (opcode and length little-endian, then
// JSON), answers the handshake and every command, and records what it got.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace velmora::testing {

struct DiscordFrame {
  std::uint32_t opcode = 0;
  std::string json;  // the payload as received
};

class FakeDiscord {
 public:
  explicit FakeDiscord(std::filesystem::path socket_path);
  ~FakeDiscord();
  FakeDiscord(const FakeDiscord&) = delete;
  FakeDiscord& operator=(const FakeDiscord&) = delete;

  // Payload of the handshake reply (default {"cmd":"DISPATCH","evt":"READY",...}).
  void set_handshake_reply(std::string json);
  // Raw JSON frames sent before the reply to the next commands (each once).
  void queue_before_reply(std::vector<std::string> frames);
  // Raw bytes sent instead of everything else at the next read (bad input).
  void queue_raw(std::string bytes);

  std::vector<DiscordFrame> frames() const;
  // Waits until the frames received so far satisfy `done`, woken by each
  // frame that arrives; false only when none does so within a bound meant
  // for a hung client, not for a slow one.
  bool wait_for_frames(const std::function<bool(const std::vector<DiscordFrame>&)>& done) const;
  // Frames whose payload contains `needle`.
  std::vector<DiscordFrame> frames_containing(const std::string& needle) const;
  std::size_t connections() const;
  // Closes the open connection (the client restarted).
  void drop_connection();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Builds a frame: opcode, length, payload.
std::string discord_frame_bytes(std::uint32_t opcode, const std::string& payload);

}  // namespace velmora::testing
