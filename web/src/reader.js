// The reader for the music stand: one page, or two side by side in
// landscape, turned by keys, pedals (which send keys) and taps. It plays a
// single score or a setlist straight through, and draws the pages around
// the one in view ahead of time, so that a turn only swaps in what is ready.
//
// It is put together from its layers: the drawing of pages (pages.js), the
// way through the score (way.js), the controls (controls.js), the tools for
// crop, zoom, bookmarks and jumps (tools.js) and the marks pencilled over
// the pages (pencil.js).
import { h } from "./dom.js";
import { createControls } from "./controls.js";
import { createPages } from "./pages.js";
import { createWay } from "./way.js";
import { createTools } from "./tools.js";
import * as wakeLock from "./wakelock.js";

export function createReader({ onClose, onDownload, onPlace, onUploaded }) {
  let controls = null;
  let tools = null;
  const pages = createPages({
    look: (sheet) => controls.look(sheet),
    cropOf: (index) => way.cropOf(index),
    onZoom: () => way.present(),
  });
  const way = createWay({
    pages,
    options: (sheet) => controls.options(sheet),
    onView: (view) => {
      controls.describe(view);
      tools.describe(view);
      pencil?.describe(view);
    },
    onOpening: () => controls.opening(),
    onMessage: (text) => controls.say(text),
    onPlace,
    onBack: (place) => tools?.backTo(place),
  });
  controls = createControls({
    stage: pages.stage,
    onClose: () => onClose(),
    onTurn: (direction) => way.turn(direction),
    onGoTo: (page) => way.goTo(page),
    onEnd: () => way.goTo(way.pageCount() || 1),
    onDownload: () => way.piece() && onDownload(way.piece()),
    onRedraw: () => way.present(),
    onHalf: () => {
      way.unhalve();
      way.present();
    },
  });

  tools = createTools({
    pages,
    way,
    redraw: () => way.present(),
    say: (text) => controls.say(text),
    showControls: (on) => controls.show(on),
  });
  controls.addTools(...tools.bar);

  const element = h(
    "section",
    { class: "reader-view", "aria-labelledby": controls.headingId, hidden: true },
    controls.bar,
    controls.message,
    pages.stage,
    controls.where,
    ...controls.dialogs,
    ...tools.over,
    ...tools.dialogs,
  );
  controls.attach(element);
  tools.attach(element);

  // The pencil loads with the first score opened, beside pdf.js, not with
  // the login page; the reader reads on without it if it cannot load. Its
  // marks are drawn into each page once it is there.
  let pencil = null;
  let pencilLoading = null;
  pages.addPainter(async (context, drawn) => {
    await loadPencil();
    await pencil?.paint(context, drawn);
  });
  function loadPencil() {
    pencilLoading ??= import("./pencil.js").then(({ createPencil }) => {
      pencil = createPencil({
        pages,
        piece: () => way.piece(),
        redraw: () => way.present(),
        showControls: (on) => controls.show(on),
        onUploaded,
      });
      controls.addTools(...pencil.bar);
      pages.stage.after(pencil.panel, pencil.ink);
      element.append(...pencil.dialogs);
      pencil.attach(element);
    });
    return pencilLoading.catch(() => {
      pencilLoading = null;
    });
  }

  // Opens `items` (one sheet, or a setlist's sheets with `from` naming the
  // setlist) at piece `index` and page `page`.
  async function open(items, { index = 0, page = 1, from = null } = {}) {
    await close();
    loadPencil();
    const any = way.open(items, { index, page, from });
    controls.open(way.piece());
    pencil?.open();
    controls.title(way.title());
    controls.say("");
    controls.opening();
    pages.clear();
    element.hidden = false;
    // The page has the screen to itself from the start.
    controls.show(false);
    pages.stage.focus();
    wakeLock.hold();
    if (!any) {
      controls.where.textContent = "";
      controls.say("This setlist has no sheet to play.");
      return;
    }
    way.present();
  }

  async function close() {
    pencil?.close();
    wakeLock.release();
    tools.close();
    pages.close();
    way.close();
    element.hidden = true;
    if (document.fullscreenElement) document.exitFullscreen().catch(() => {});
  }

  return {
    element,
    open,
    close,
    // The piece and page in view, for the address.
    where: () => {
      const { index, page } = way.place();
      return { index, page };
    },
    goTo: (page) => way.goTo(page),
  };
}
