package com.velmora.cosmetics;

import net.fabricmc.api.ClientModInitializer;

/** Client entry point: announces that the launcher-managed runtime is present. */
public final class VelmoraCosmeticsClient implements ClientModInitializer {
    @Override
    public void onInitializeClient() {
        System.out.println("[" + VelmoraCosmetics.MOD_ID + "] Velmora Cosmetics loaded");
    }
}
