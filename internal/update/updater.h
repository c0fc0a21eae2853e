// Updater: the self-updater that runs inside the server.
//
// This build carries no release client yet, so the updater checks nothing
// and installs nothing: Run only waits until its context ends. The record
// already takes what the server fills in, so that the wiring stays as it is
// when the release checks arrive.
#pragma once

#include <functional>
#include <string>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/store/store.h"

namespace tarnwick::update {

struct Updater {
  // Base URL of the signed release manifests; empty means the built-in one.
  std::string BaseURL;
  // The running version ("2.2.0") and platform key ("windows-amd64").
  std::string Current;
  std::string Platform;
  // The admin listener's address; the health address is derived from it.
  std::string AdminAddr;
  // The update folder of the data folder (requests, state, results).
  std::string UpdateDir;
  std::string StateDir;
  // Read for update_channel, update_auto and update_window. Not owned.
  store::Settings* Settings = nullptr;
  // Whether no print work is running.
  std::function<bool()> Idle;
  // Whether a release of a newer major version may be offered.
  std::function<bool()> AllowMajor;

  // Runs the updater's schedule until ctx ends, then returns. Call once.
  void Run(const base::Context& ctx);
};

}  // namespace tarnwick::update
