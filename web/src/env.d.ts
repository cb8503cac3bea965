declare const __VELMORA_PLAYER_HEAD_URL__: string;
declare const __VELMORA_SKIN_RENDER_URL__: string;
declare const __VELMORA_SKIN_RENDER_FALLBACK_URL__: string;
