// Keeps the screen on while a score is open: a page turned by a pedal
// leaves the screen untouched for minutes, and a tablet would dim and lock
// mid-piece. The browser lets go of the lock whenever the page is out of
// view; it is taken again when the page comes back.

let wanted = false;
let lock = null;
let asking = false;

async function take() {
  if (!wanted || lock || asking || !navigator.wakeLock || document.visibilityState !== "visible") return;
  asking = true;
  try {
    const taken = await navigator.wakeLock.request("screen");
    if (!wanted) {
      taken.release().catch(() => {});
      return;
    }
    lock = taken;
    taken.addEventListener?.("release", () => {
      if (lock === taken) lock = null;
    });
  } catch {
    // Refused (the battery saver, a frame without the permission): the
    // screen dims as the device is set to.
  } finally {
    asking = false;
  }
}

document.addEventListener("visibilitychange", () => {
  if (document.visibilityState === "visible") take();
});

export function hold() {
  wanted = true;
  take();
}

export function release() {
  wanted = false;
  const held = lock;
  lock = null;
  held?.release().catch(() => {});
}
