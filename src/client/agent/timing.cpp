#include "client/agent/timing.h"

namespace orv::agent {

namespace {
Timing current;
}

Timing Timing::Scaled(int factor) {
  Timing t;
  for (D* d :
       {&t.retry[0],       &t.retry[1],       &t.retry[2],    &t.blockedWait,   &t.pollSecond,
        &t.pendingDefault, &t.apiCall,        &t.relayDial,   &t.keepAlive,     &t.pongWait,
        &t.frameSend,      &t.sysInfoEvery,   &t.sysInfoSend, &t.statusRefresh, &t.watchdogTick,
        &t.noLifeLimit,    &t.failingLimit,   &t.updateFirst, &t.updateEvery,   &t.updateCheck,
        &t.updateDownload, &t.forwardConnect, &t.forwardDial, &t.refusalWrite,  &t.forwardIdle}) {
    *d /= factor;
  }
  return t;
}

const Timing& timing() { return current; }
void setTiming(const Timing& t) { current = t; }

}  // namespace orv::agent
