// SPDX-License-Identifier: MIT
// The system layer: a sleep of the calling thread. The transport pauses with it after a failed
// or refused receive.
#ifndef DAZOZEVA_RAVOZAZO_H
#define DAZOZEVA_RAVOZAZO_H

// Suspends the calling thread for about ms milliseconds (0 or less returns at once). A signal
// does not cut the pause short. Returns 0. Any thread may call it.
int base_suspendMS(int ms);

#endif
