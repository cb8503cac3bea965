package net.fabricmc.api;

// Compile-time declaration of the loader's client entry point type; not packaged.
public interface ClientModInitializer {
    void onInitializeClient();
}
