// The names of what the app keeps in the browser. Every IndexedDB database
// and Cache Storage cache of the app starts with PREFIX; the service
// worker's caches of the app's own files start with SHELL_PREFIX, and are
// the only ones a logout with "remove" leaves.
export const PREFIX = "mirabend-";
export const SHELL_PREFIX = "mirabend-shell-";
