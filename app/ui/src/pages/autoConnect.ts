import { create } from 'zustand';

// Whether a join that the Dashboard started (by the form or automatically) is under way, from the
// submission until the join has answered. The Connect button shows it; it lasts across openings
// of the page, as the join does.
export const useJoinUnderWay = create<boolean>(() => false);

// State of the Dashboard that outlives one opening of the page: it lasts for the whole run of the
// interface.
export const dashboardRun = {
  // Set once the automatic connection was started, or once the VPN was seen connected; never
  // cleared, so the automatic connection happens at most once per run.
  autoConnectAttempted: false,
  // True while a join that this page started is under way; a further submission of the form
  // meanwhile does nothing.
  get joinInFlight(): boolean {
    return useJoinUnderWay.getState();
  },
  set joinInFlight(value: boolean) {
    useJoinUnderWay.setState(value, true);
  },
};
