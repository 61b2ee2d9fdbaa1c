// Opening one of the app's IndexedDB databases (idb), once per page. The
// connection closes when another page or this one asks to delete the
// database (logging out with "remove", offline.js), and one the browser
// closed on its own (storage cleared, low memory) is opened again on the
// next call instead of failing on a closed handle.
import { openDB } from "idb";

// `upgrade(db)` makes the stores of version 1; `closing()`, when given, is
// told when the connection closes for a deletion. Gives a function that
// resolves to the open database.
export function database(name, upgrade, closing) {
  let opened = null;
  return () => {
    opened ??= openDB(name, 1, {
      upgrade,
      blocking(_current, _next, event) {
        event.target.close();
        opened = null;
        closing?.();
      },
      terminated() {
        opened = null;
      },
    }).catch((err) => {
      opened = null;
      throw err;
    });
    return opened;
  };
}
