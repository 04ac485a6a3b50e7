// Frame-by-frame creation: a host program pushes the pictures of a container one by one.
#pragma once

// Waits until no push or FinishedOMV call is inside the engine. The shut-down calls it after
// it has taken the engine objects out of reach and before it destroys them, so that a host
// thread still pushing never touches a destroyed reader.
void WaitForHostCallsToLeave();
