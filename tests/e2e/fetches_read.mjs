// Waiting until the page has drawn what it fetched, without a fixed pause: the console reads every
// answer as text (its one `api` helper), so a count of requests whose answers are not read yet is
// zero once every view that asked has drawn its answer.

// Installs the count on `page` before its first load (a `prepare` step of the page tests' open).
export function countFetches(page) {
  return page.addInitScript(() => {
    const fetchOf = window.fetch;
    window.__fetching = 0;
    window.fetch = (...args) => {
      window.__fetching++;
      let open = true;
      const done = () => { if (open) { open = false; window.__fetching--; } };
      return fetchOf(...args).then((res) => {
        const textOf = res.text.bind(res);
        res.text = () => textOf().finally(done);
        return res;
      }, (e) => { done(); throw e; });
    };
  });
}

// Resolves once every request the page made has had its answer read.
export function fetchesRead(page) {
  return page.waitForFunction(() => window.__fetching === 0);
}
