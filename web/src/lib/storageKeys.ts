// The three local storage keys of the user interface.
export const CONTROLLER_SESSION_KEY = 'velmora-controller-session';
export const SIDEBAR_SKIN_PREVIEW_KEY = 'velmora.sidebarSkinPreviewEnabled';
export const DISCORD_NOTIFIED_KEY = 'velmora.discordRpcUnavailableNotified';
