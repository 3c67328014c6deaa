// State of the Dashboard that outlives one opening of the page: it lasts for the whole run of the
// interface.
export const dashboardRun = {
  // Set once the automatic connection was started, or once the VPN was seen connected; never
  // cleared, so the automatic connection happens at most once per run.
  autoConnectAttempted: false,
  // True while a join that this page started (by the form or automatically) is under way; a
  // further submission of the form meanwhile does nothing.
  joinInFlight: false,
};
