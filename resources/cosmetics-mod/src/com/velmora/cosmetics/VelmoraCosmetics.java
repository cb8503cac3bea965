package com.velmora.cosmetics;

import net.fabricmc.api.ModInitializer;

/** Common entry point. The mod only acts on the client; nothing is shared with servers. */
public final class VelmoraCosmetics implements ModInitializer {
    public static final String MOD_ID = "velmora_cosmetics";

    @Override
    public void onInitialize() {
    }
}
