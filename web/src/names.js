// The names of what the app keeps in the browser, in one place so that a
// logout with "remove" finds them all. Every IndexedDB database and Cache
// Storage cache of the app starts with PREFIX; the service worker's caches
// of the app's own files start with SHELL_PREFIX, and are the only ones
// that logout leaves. The databases are named here too, for browsers that
// cannot list the databases there are.
export const PREFIX = "mirabend-";
export const SHELL_PREFIX = "mirabend-shell-";

export const OFFLINE_DB = "mirabend-offline";
export const SETLISTS_DB = "mirabend-setlists";
export const THUMBNAILS_DB = "mirabend-thumbnails";
export const PLACES_DB = "mirabend-places";
export const MARKS_DB = "mirabend-marks";
export const DATABASES = [OFFLINE_DB, SETLISTS_DB, THUMBNAILS_DB, PLACES_DB, MARKS_DB];

export const KEPT_SCORES_CACHE = "mirabend-kept-scores";
