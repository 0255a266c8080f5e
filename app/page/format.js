// Number formats of the page. Anything that is not a finite number shows as
// "--" (or nothing, for the flow columns), never as NaN or Infinity.

export function isNum(v) {
  return typeof v === 'number' && Number.isFinite(v);
}

export function fmtPrice(v) {
  if (!isNum(v)) return '--';
  return v >= 1 ? v.toFixed(2) : v.toFixed(4);
}

export function fmtVolume(v) {
  if (!isNum(v)) return '--';
  if (v >= 1000000) return (v / 1000000).toFixed(1) + 'M';
  if (v >= 1000) return (v / 1000).toFixed(0) + 'K';
  return v.toFixed(0);
}

// Shares in the narrow flow columns: one decimal from ten thousand up, empty for none.
export function fmtFlow(v) {
  if (!isNum(v) || v <= 0) return '';
  if (v >= 1000000) return (v / 1000000).toFixed(1) + 'M';
  if (v >= 10000) return (v / 1000).toFixed(1) + 'K';
  return String(v);
}

export function signed(v, digits) {
  return (v >= 0 ? '+' : '') + v.toFixed(digits);
}
