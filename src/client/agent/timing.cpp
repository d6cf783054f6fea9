#include "client/agent/timing.h"

namespace orv::agent {

Timing Timing::Scaled(int factor) {
  Timing t;
  D* all[] = {&t.retry[0],       &t.retry[1],       &t.retry[2],     &t.blockedWait,
              &t.pollSecond,     &t.pendingDefault, &t.apiCall,      &t.relayDial,
              &t.keepAlive,      &t.pongWait,       &t.frameSend,    &t.sysInfoEvery,
              &t.sysInfoSend,    &t.statusRefresh,  &t.watchdogTick, &t.noLifeLimit,
              &t.failingLimit,   &t.updateFirst,    &t.updateEvery,  &t.updateCheck,
              &t.updateDownload, &t.forwardConnect, &t.forwardDial,  &t.refusalWrite,
              &t.forwardIdle,    &t.wakeFold};
  // The table holds durations only; one added to it and not listed above would keep its full
  // length in the tests' scaled table.
  static_assert(sizeof(all) / sizeof(all[0]) * sizeof(D) == sizeof(Timing),
                "every duration of Timing must be listed in Timing::Scaled");
  for (D* d : all) *d /= factor;
  return t;
}

}  // namespace orv::agent
