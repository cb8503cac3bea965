package net.fabricmc.api;

// Compile-time declaration of the loader's entry point type. Only used to
// compile the mod; the jar does not carry it (the loader provides the real one).
public interface ModInitializer {
    void onInitialize();
}
