// The browser tests' node packages (package-lock.json), installed with `npm ci` when missing.
// Never downloads a browser. ctest runs this once before the browser tests (the e2e_packages
// fixture), so the parts that run in parallel never install at the same time.
//
//   node tests/e2e/install.mjs
import { spawnSync } from 'node:child_process';
import { existsSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));

export function ensurePackages() {
  if (existsSync(join(here, 'node_modules', 'playwright-core'))) return;
  const r = spawnSync('npm', ['ci', '--no-audit', '--no-fund'], {
    cwd: here,
    stdio: 'inherit',
    env: { ...process.env, PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD: '1' },
  });
  if (r.status !== 0) throw new Error('npm ci failed in ' + here);
}

if (process.argv[1] === fileURLToPath(import.meta.url)) ensurePackages();
