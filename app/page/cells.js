// Table cells of the ladder and the tape. Ladder rows are kept from one refresh
// to the next and remember what each cell shows, so only a cell whose text or
// class changed is written: the page lays out and repaints just those cells.

// Appends one cell to a row. Empty cells get no text node at all: the ladder
// is rebuilt up to ten times a second and most of its cells are empty.
export function td(row, text, cls) {
  const cell = document.createElement('td');
  if (cls) cell.className = cls;
  if (text !== '') cell.textContent = text;
  row.appendChild(cell);
  return cell;
}

// `row.shown`: the text of each cell, as last written. An empty text removes
// the cell's text node, as a fresh empty cell has none.
export function setCell(row, k, text) {
  if (row.shown[k] === text) return;
  row.shown[k] = text;
  row.cells[k].textContent = text;
}

// `row.classes`: the class of each cell, as last written.
export function setCellClass(row, k, cls) {
  if (row.classes[k] === cls) return;
  row.classes[k] = cls;
  row.cells[k].className = cls;
}
