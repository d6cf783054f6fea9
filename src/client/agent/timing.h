// Every fixed duration of the engine, in one table that an Agent is made with, and that tests scale
// down so that whole lifecycles run in moments.
#pragma once

#include <chrono>

namespace orv::agent {

struct Timing {
  using D = std::chrono::steady_clock::duration;
  // Session retries after 0, 1 and 2+ failed attempts.
  D retry[3] = {std::chrono::seconds(2), std::chrono::seconds(5), std::chrono::seconds(10)};
  D blockedWait = std::chrono::seconds(60);
  // One "second" of the server's pollSeconds.
  D pollSecond = std::chrono::seconds(1);
  D pendingDefault = std::chrono::seconds(5);
  D apiCall = std::chrono::seconds(30);
  D relayDial = std::chrono::seconds(30);
  D keepAlive = std::chrono::seconds(15);
  D pongWait = std::chrono::seconds(10);
  D frameSend = std::chrono::seconds(20);
  D sysInfoEvery = std::chrono::seconds(30);
  D sysInfoSend = std::chrono::seconds(15);
  D statusRefresh = std::chrono::seconds(30);
  D watchdogTick = std::chrono::seconds(30);
  D noLifeLimit = std::chrono::seconds(600);
  D failingLimit = std::chrono::seconds(1800);
  D updateFirst = std::chrono::seconds(180);
  D updateEvery = std::chrono::seconds(1800);
  // Overall limits of one update check and of one package download.
  D updateCheck = std::chrono::seconds(60);
  D updateDownload = std::chrono::minutes(15);
  // Terminal forwards: reaching the local SSH server, opening the forward socket, sending a
  // refusal.
  D forwardConnect = std::chrono::seconds(5);
  D forwardDial = std::chrono::seconds(20);
  D refusalWrite = std::chrono::seconds(5);
  // A forward with no byte in either direction for this long is ended.
  D forwardIdle = std::chrono::hours(1);
  // Network changes, resumes and clock jumps this close together count as one.
  D wakeFold = std::chrono::seconds(1);

  // Every duration divided by `factor`.
  static Timing Scaled(int factor);
};

}  // namespace orv::agent
