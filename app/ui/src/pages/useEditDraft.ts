import { useCallback, useRef, useState } from 'react';

// What a write-through control shows. The store takes an edited value only once its command has
// succeeded, so a control bound to the store alone would fall back to the older value while the
// command is on its way, and the next key would land on that older text: the key before it lost.
// The control therefore shows the user's newest edit until that edit's command has answered, and
// the store's value from then on (the saved value, or the earlier one when the command failed).
//
//   const [shown, edit, drop] = useEditDraft(storeValue);
//   edit(value, save)  shows value and calls save(value) (a store action that never rejects)
//   drop()             forgets an edit on its way; the control shows the store's value again
//                      (for a change that does not come from this control, such as a reset)
export function useEditDraft<T>(stored: T): readonly [T, (value: T, save: (value: T) => Promise<void>) => void, () => void] {
  const [draft, setDraft] = useState<{ value: T } | null>(null);
  const newest = useRef(0);

  const edit = useCallback((value: T, save: (value: T) => Promise<void>) => {
    newest.current += 1;
    const thisEdit = newest.current;
    setDraft({ value });
    const answered = () => {
      if (newest.current === thisEdit) setDraft(null);
    };
    save(value).then(answered, answered);
  }, []);

  const drop = useCallback(() => {
    newest.current += 1;
    setDraft(null);
  }, []);

  return [draft === null ? stored : draft.value, edit, drop] as const;
}
