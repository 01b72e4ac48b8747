// A site of another origin for the browser tests: a plain HTTP server on 127.0.0.1 whose pages try
// to reach what the console serves. `handler` answers its requests as node's http server does.
import { createServer } from 'node:http';

export class OtherSite {
  constructor(handler) {
    this.server = createServer(handler);
  }
  start() {
    return new Promise((resolve) => this.server.listen(0, '127.0.0.1', () => {
      this.origin = 'http://127.0.0.1:' + this.server.address().port;
      resolve();
    }));
  }
  stop() { return new Promise((resolve) => this.server.close(resolve)); }
}
