// The company line: long name, industry and category from the contract details.

let line = null;

export function initCompany(elements) {
  line = elements.line;
}

export function showCompany(info) {
  if (!info) return;
  const name = info.long_name ?? '';
  const industry = info.industry ?? '';
  const category = info.category ?? '';
  let text = String(name);
  if (industry !== '' || category !== '') text += ' | ' + industry + ' / ' + category;
  line.textContent = text;
}

// Another stock's company line would name the wrong company until (or unless)
// the new lookup answers.
export function clearCompany() {
  line.textContent = '';
}
