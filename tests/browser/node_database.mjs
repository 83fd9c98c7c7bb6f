// The node's database as another process reads and writes it: sqlite3 waits up to 15 s for a
// lock the node holds, as the node does for the tests' own writes.
import { execFileSync } from 'node:child_process';

// Runs `sql` on `db` and answers what sqlite3 printed; `options` go before the database (-json).
export function sqlite(db, sql, options = []) {
  return execFileSync('sqlite3', [...options, '-cmd', '.timeout 15000', db, sql], { encoding: 'utf8' });
}

// The node's default theme: the node sees the change on its next request.
export function setDefaultTheme(db, theme) {
  sqlite(db, `INSERT OR REPLACE INTO settings (key, value) VALUES ('dark_mode_default', '${theme === 'dark' ? 1 : 0}');`);
}
