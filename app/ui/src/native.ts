/*
 * The page's one way to reach the native side.
 *
 * Contract with the host (the desktop shell's web view, or a browser test that plays the native
 * side). Before the page's script runs, the host defines:
 *
 *   window.__VEZ_NATIVE__ = {
 *     invoke(name: string, argsJson: string): Promise<unknown>
 *   }
 *
 *   name      the command name, e.g. "join_network".
 *   argsJson  the JSON text of one object of camelCase arguments, "{}" for a command without
 *             arguments, e.g. {"networkName":"lab","password":"pw"}.
 *   result    the promise fulfils with the command's result as a JavaScript value (already parsed
 *             from JSON: text, boolean, number, null, object or list), or rejects with the
 *             command's error text (a string). A name that is no command is rejected with the
 *             host's own error text.
 *
 * The bridge is looked up at every call, so a host may install it late. `invoke` below always
 * rejects with a string: the bridge's rejection text unchanged, the message of an Error, or a
 * fixed text when no bridge exists.
 */

export interface NativeBridge {
  invoke(name: string, argsJson: string): Promise<unknown>;
}

declare global {
  interface Window {
    __VEZ_NATIVE__?: NativeBridge;
  }
}

export type CommandArgs = Record<string, unknown>;

export function errorText(error: unknown): string {
  if (typeof error === 'string') return error;
  if (error instanceof Error) return error.message;
  return String(error);
}

export async function invoke<T = unknown>(name: string, args: CommandArgs = {}): Promise<T> {
  const bridge = window.__VEZ_NATIVE__;
  if (!bridge || typeof bridge.invoke !== 'function') {
    throw 'The native command bridge is not available.';
  }
  try {
    return (await bridge.invoke(name, JSON.stringify(args))) as T;
  } catch (error) {
    throw errorText(error);
  }
}
