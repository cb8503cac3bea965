// A stand-in Minecraft server for the server list ping: listens on
// 127.0.0.1, reads the handshake and the status request, records their bytes
// and answers with the bytes the test chose (a real status packet by default).
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace velmora::testing {

class FakeMinecraftServer {
 public:
  FakeMinecraftServer();
  ~FakeMinecraftServer();
  FakeMinecraftServer(const FakeMinecraftServer&) = delete;
  FakeMinecraftServer& operator=(const FakeMinecraftServer&) = delete;

  int port() const;
  // The status JSON of the answer, framed as a real status response.
  void answer_status(const std::string& json);
  // Exactly these bytes, then the connection closes.
  void answer_raw(std::string bytes);
  // Accepts, reads, and never answers (until the server ends).
  void answer_nothing();
  // The bytes received on each connection (handshake and request).
  std::vector<std::string> received() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// VarInt-framed status response with packet id 0 and the JSON.
std::string status_response_bytes(const std::string& json);
std::string varint_bytes(unsigned value);

}  // namespace velmora::testing
