// A site of another origin for the browser tests: a plain HTTP server on 127.0.0.1 whose pages try
// to reach what the console serves. `handler` answers its requests as node's http server does;
// `hostName` is the name its origin is opened at ("localhost" makes it a site of the same host
// name as the console's pages, on another port).
import { createServer } from 'node:http';

export class OtherSite {
  constructor(handler, hostName = '127.0.0.1') {
    this.server = createServer(handler);
    this.hostName = hostName;
  }
  start() {
    return new Promise((resolve) => this.server.listen(0, '127.0.0.1', () => {
      this.origin = 'http://' + this.hostName + ':' + this.server.address().port;
      resolve();
    }));
  }
  stop() { return new Promise((resolve) => this.server.close(resolve)); }
}
