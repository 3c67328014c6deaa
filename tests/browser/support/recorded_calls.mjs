// The commands the page has called, in order, shared by the natives the browser tests put behind
// the page: each records the page's calls here and can be asked about them or waited on.
export class RecordedCalls {
  constructor() {
    this.calls = [];    // { name, args } in the order the page made them
    this.waiters = [];  // { name, count, resolve }
  }

  // Records a call of the page and settles the waits it completes.
  record(name, args) {
    this.calls.push({ name, args });
    for (const waiter of [...this.waiters]) {
      if (waiter.name === name && this.count(name) >= waiter.count) {
        this.waiters.splice(this.waiters.indexOf(waiter), 1);
        waiter.resolve();
      }
    }
  }

  names() {
    return this.calls.map((call) => call.name);
  }

  callsOf(name) {
    return this.calls.filter((call) => call.name === name);
  }

  count(name) {
    return this.callsOf(name).length;
  }

  // Settles once the command has been called `count` times in all.
  waitForCalls(name, count = 1, timeoutMs = 20_000) {
    if (this.count(name) >= count) return Promise.resolve();
    return new Promise((resolve, reject) => {
      const timer = setTimeout(
        () => reject(new Error(`${name} called ${this.count(name)} times, waited for ${count}; calls: ${this.names().join(', ')}`)),
        timeoutMs,
      );
      this.waiters.push({ name, count, resolve: () => (clearTimeout(timer), resolve()) });
    });
  }
}
