// The order of one setting's writes. Every write sends its command at once, and the native side
// receives the commands in the order sent, so the newest write is the one it acts on last; the
// answers, though, may come back in any order. Numbering the writes lets a late answer of an older
// write be told apart from the answer that counts:
//   - a success decides the stored value only when no newer write has succeeded yet;
//   - any answer decides the status line only when no newer write has answered yet.
export class WriteOrder {
  private sent = 0;
  private saved = 0;
  private answered = 0;

  // Numbers a write; call it as its command is sent.
  begin(): number {
    this.sent += 1;
    return this.sent;
  }

  // The number of the newest write sent so far. A reading of the setting that was asked for
  // while this number was current is out of date once the number has moved on.
  get latest(): number {
    return this.sent;
  }

  // Records the answer of a write: `saved` when its value is now the one the native side holds,
  // `newest` when it is the newest answer so far.
  settle(write: number, succeeded: boolean): { saved: boolean; newest: boolean } {
    const newest = write > this.answered;
    if (newest) this.answered = write;
    const saved = succeeded && write > this.saved;
    if (saved) this.saved = write;
    return { saved, newest };
  }
}
