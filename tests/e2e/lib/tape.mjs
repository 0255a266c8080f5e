// Time and sales as the page holds it: only the rows near the view are drawn,
// so reading the whole list means scrolling over it. Expressions for the
// probe; each runs in the page.

// The height of every row of the list, as the page's style sheet sets it.
export const TAPE_ROW_HEIGHT = 17;

// The rows drawn, with the place in the list of the first one: the spacer above
// them stands for that many rows.
export const DRAWN = `(() => {
  const rows = [...document.getElementById('tas-body').rows];
  const pitch = ${TAPE_ROW_HEIGHT};
  return {
    from: Math.round((parseFloat(document.getElementById('tas-above').style.height) || 0) / pitch),
    rows: rows.map((r) => [...r.cells].map((c) => c.textContent)),
    classes: rows.map((r) => r.className),
    top: document.getElementById('tas-scroll').scrollTop,
  };
})()`;

// Scrolls the list to an offset and waits for the page to have drawn for it:
// the scroll event the page draws on has been delivered (none comes when the
// offset does not change). Resolves with the offset the engine took.
export const scrollTapeTo = (top) => `new Promise((resolve) => {
  const s = document.getElementById('tas-scroll');
  const before = s.scrollTop;
  s.scrollTop = ${top};
  if (s.scrollTop === before) resolve(s.scrollTop);
  else s.addEventListener('scroll', () => resolve(s.scrollTop), { once: true });
})`;

// Every row of a list that is not changing, top to bottom, half a view at a
// time, as [time, price, size, exchange]; the list is left at the top.
export async function readWholeTape(probe) {
  const rows = [];
  for (let top = 0; ; ) {
    const shown = await probe.evaluateAsync(scrollTapeTo(top));
    if (!shown.ok) throw new Error(shown.error);
    const drawn = await probe.evaluate(DRAWN);
    drawn.rows.forEach((r, i) => { rows[drawn.from + i] = r; });
    const end = await probe.evaluate(`(() => { const s = document.getElementById('tas-scroll');
      return s.scrollTop + s.clientHeight >= s.scrollHeight - 1 ? -1 : s.scrollTop + Math.max(1, s.clientHeight / 2); })()`);
    if (end < 0) break;
    top = end;
  }
  await probe.evaluateAsync(scrollTapeTo(0));
  return rows;
}

// How many trades the list holds: those drawn and those the spacers stand for.
export const TAPE_LENGTH = `(() => {
  const pitch = ${TAPE_ROW_HEIGHT};
  const spacer = (id) => Math.round((parseFloat(document.getElementById(id).style.height) || 0) / pitch);
  return spacer('tas-above') + document.getElementById('tas-body').rows.length + spacer('tas-below');
})()`;
