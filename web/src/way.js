// The way through what is played: one score, or the sheets of a setlist
// in order. It keeps the place (the piece, its first page in view, and
// whether the view is half a turn on), works out where a turn or a jump
// leads, crossing from piece to piece, and has the drawing layer
// (pages.js) show each place and draw ahead the ones a turn may go to.
//
// It also follows what the musician marked to find the place (places.js):
// a bookmark leads to its page; a jump leads to its target and can be
// gone back from, as many jumps back as were taken within the piece.
//
// A place is { index, page, half }; page Infinity is a piece's last page.
import * as api from "./api.js";
import * as places from "./places.js";

// `pages`: the drawing layer. `options(sheet)` gives { spread, half,
// lookahead } as they are set for that sheet. `onView(view)` tells what is shown (see
// describe below), `onOpening()` that a piece is being opened,
// `onMessage(text)` what the reader must say ("" for nothing), `onPlace`
// the place for the address, `onBack(place)` where "Back" leads (null for
// nowhere).
export function createWay({ pages, options, onView, onOpening, onMessage, onPlace, onBack = () => {} }) {
  let list = [];
  let setlist = null;
  let pos = { index: 0, page: 1, half: false };
  let backs = []; // the places jumps were taken from, the latest last

  const docAt = (index) => pages.doc(index);
  const uuidAt = (index) => list[index]?.uuid;

  // A piece opened with what is marked in it (its crop is needed to draw).
  async function load(index, page) {
    const [doc] = await Promise.all([pages.load(index, page), uuidAt(index) ? places.load(uuidAt(index)) : null]);
    return doc;
  }

  function cropOf(index) {
    const crop = places.peek(uuidAt(index))?.crop;
    return crop ? (crop.rect ?? "auto") : null;
  }

  const optionsAt = (index) => options(list[index] ?? null);

  function twoUp(index, doc) {
    return optionsAt(index).spread && doc && doc.numPages > 1 && window.innerWidth > window.innerHeight;
  }

  function halfTurns(index) {
    return optionsAt(index).half;
  }

  // Puts a place within its piece: a page that exists, two pages side by
  // side starting on an odd one as a printed score opens. Half a turn on
  // needs a page to turn to: the next one, or with two pages the one after
  // the right-hand page.
  function normal(p, doc) {
    let page = Math.min(Math.max(Math.floor(p.page) || 1, 1), doc.numPages);
    if (!Number.isFinite(p.page)) page = doc.numPages;
    const two = twoUp(p.index, doc);
    if (two && page % 2 === 0) page -= 1;
    const half = p.half && halfTurns(p.index) && page + (two ? 2 : 1) <= doc.numPages;
    return { index: p.index, page, half };
  }

  // The view of a place already put within its piece (see pages.js). With
  // two pages, half a turn on has turned the left-hand page: the page after
  // the right-hand one takes its place, and the right-hand page stays.
  function viewOf(p, doc) {
    if (twoUp(p.index, doc)) {
      if (p.half) return { index: p.index, numbers: [p.page + 2, p.page + 1], half: false, count: 2, turned: true };
      const numbers = p.page + 1 <= doc.numPages ? [p.page, p.page + 1] : [p.page];
      return { index: p.index, numbers, half: false, count: numbers.length };
    }
    const numbers = p.half ? [p.page, p.page + 1] : [p.page];
    return { index: p.index, numbers, half: p.half, count: 1 };
  }

  // The place one turn on (direction 1) or back (-1), crossing into the
  // next or the previous piece; null at either end. Half-page turns go
  // half a turn at a time: on one page, to its lower half over the next
  // page's top; on two, one side at a time.
  function step(p, direction) {
    const doc = docAt(p.index);
    if (!doc) return null;
    const last = doc.numPages;
    const by = twoUp(p.index, doc) ? 2 : 1;
    if (halfTurns(p.index)) {
      if (direction > 0) {
        if (p.half) return { ...p, page: p.page + by, half: false };
        if (p.page + by <= last) return { ...p, half: true };
      } else {
        if (p.half) return { ...p, half: false };
        if (p.page > by) return { ...p, page: p.page - by, half: true };
      }
    } else {
      const page = p.page + direction * by;
      if (page >= 1 && page <= last) return { ...p, page, half: false };
    }
    const index = p.index + direction;
    if (index < 0 || index >= list.length) return null;
    return { index, page: direction > 0 ? 1 : Infinity, half: false };
  }

  // A place as a view to draw ahead: null for one that waits for the turn.
  async function aheadOf(p) {
    // A piece crossed into backwards opens at its end; that waits for the
    // turn, since its page count is not known before.
    if (!Number.isFinite(p.page) && !docAt(p.index)) {
      await load(p.index, p.page);
      return null;
    }
    const doc = await load(p.index, p.page);
    return viewOf(normal(p, doc), doc);
  }

  // The places one turn on and one turn back, and in a setlist the next
  // piece's first page.
  function wantedAround() {
    const wanted = [step(pos, 1), step(pos, -1)].filter(Boolean);
    if (setlist && pos.index + 1 < list.length) wanted.push({ index: pos.index + 1, page: 1, half: false });
    return wanted.map((p) => () => aheadOf(p));
  }

  function show(view, scale, mine) {
    pages.show(view, scale, mine, {
      onDrawn() {
        if (optionsAt(view.index).lookahead) pages.prepare(mine, view, wantedAround(), pos.index);
        else pages.noAhead();
      },
      onFail: fail,
    });
    describe(view);
    report();
  }

  // Shows the current place: at once when its pages are measured (drawn or
  // not), otherwise once they are.
  function present() {
    const mine = pages.begin();
    onMessage("");
    const doc = docAt(pos.index);
    if (doc && places.peek(uuidAt(pos.index))) {
      pos = normal(pos, doc);
      const view = viewOf(pos, doc);
      const scale = pages.scaleNow(view);
      if (scale !== null) {
        show(view, scale, mine);
        return;
      }
    }
    if (!doc) onOpening();
    (async () => {
      const loaded = await load(pos.index, pos.page);
      const q = normal(pos, loaded);
      const view = viewOf(q, loaded);
      return { q, view, scale: await pages.scale(view) };
    })().then(
      ({ q, view, scale }) => {
        if (!pages.current(mine)) return;
        pos = q;
        show(view, scale, mine);
      },
      (err) => {
        if (pages.current(mine) && err?.message !== "closed") {
          pages.clear();
          onView({ failed: true, piece: pieceOf(pos.index) });
          fail(err);
        }
      },
    );
  }

  function pieceOf(index) {
    return { index, count: list.length, title: list[index]?.title || "(untitled)", sheet: list[index] ?? null, setlist };
  }

  // Tells the controls what is shown: the piece, the pages of the view out
  // of how many, and whether a turn either way leads anywhere.
  function describe(view) {
    const doc = docAt(view.index);
    if (!doc) return;
    onView({
      piece: pieceOf(view.index),
      numbers: view.numbers,
      half: view.half,
      turned: Boolean(view.turned),
      total: doc.numPages,
      previous: Boolean(step(pos, -1)),
      next: Boolean(step(pos, 1)),
    });
  }

  function report() {
    onPlace?.({ setlist, index: pos.index, page: pos.page, uuid: list[pos.index]?.uuid });
  }

  async function fail(err) {
    const item = list[pos.index];
    // A range the server did not give shows as pdf.js's own fault.
    err = pages.failure(pos.index) ?? err;
    const status = err?.status;
    const text = status && item ? await api.sheetProblem(item.uuid, status) : null;
    onMessage(`This score cannot be shown: ${text || err?.message || "unknown fault"}`);
  }

  // Goes to a place of any piece. Jumps taken in a piece are not gone back
  // to from another.
  function moveTo(p) {
    const crossing = p.index !== pos.index;
    pos = p;
    if (crossing && backs.length) {
      backs = [];
      onBack(null);
    }
    if (crossing) {
      pages.stopAhead();
      // The piece left behind may be wanted for a turn back; the others go.
      pages.trim(pos.index);
    }
    present();
  }

  function turn(direction) {
    if (!docAt(pos.index)) {
      // A piece that cannot be opened is passed over, either way.
      const index = pos.index + direction;
      if (pages.failed(pos.index) && index >= 0 && index < list.length)
        moveTo({ index, page: direction > 0 ? 1 : Infinity, half: false });
      return;
    }
    const target = step(pos, direction);
    if (target) moveTo(target);
  }

  // Goes to a page of the piece in view.
  function goTo(page) {
    if (!docAt(pos.index) || !Number.isInteger(page)) return;
    moveTo({ index: pos.index, page, half: false });
  }

  // Follows a jump of the piece in view to its page; "Back" returns here.
  function jump(to) {
    if (!docAt(pos.index) || !Number.isInteger(to)) return;
    backs.push({ ...pos });
    onBack(backs.at(-1));
    moveTo({ index: pos.index, page: to, half: false });
  }

  function back() {
    const p = backs.pop();
    if (!p) return;
    onBack(backs.at(-1) ?? null);
    moveTo(p);
  }

  return {
    // Takes `items` (one sheet, or a setlist's sheets with `from` naming
    // the setlist), at piece `index` and page `page`; false when there is
    // nothing to play.
    open(items, { index = 0, page = 1, from = null } = {}) {
      list = items.slice();
      setlist = from;
      backs = [];
      onBack(null);
      pages.open(list);
      pos = { index: Math.min(Math.max(index, 0), Math.max(list.length - 1, 0)), page, half: false };
      return list.length > 0;
    },
    close() {
      list = [];
      setlist = null;
      backs = [];
    },
    cropOf,
    jump,
    back,
    // The record of what is marked in a piece (places.js), once read.
    marks: (index = pos.index) => places.peek(uuidAt(index)),
    present,
    turn,
    goTo,
    moveTo,
    // Half-page turns switched: the view starts on a whole page again.
    unhalve() {
      pos = { ...pos, half: false };
    },
    place: () => ({ ...pos }),
    piece: () => list[pos.index] ?? null,
    title: () => list[pos.index]?.title || "(untitled)",
    pageCount: () => docAt(pos.index)?.numPages ?? null,
  };
}
