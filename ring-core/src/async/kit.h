// The async kit in one include: locks, channels, cancel signals, races, sleeps, spawning and
// the task runtime. See each header for its rules.
#pragma once

#include "ring-core/src/async/broadcast.h"
#include "ring-core/src/async/clock.h"
#include "ring-core/src/async/mutex.h"
#include "ring-core/src/async/oneshot.h"
#include "ring-core/src/async/race.h"
#include "ring-core/src/async/runtime.h"
#include "ring-core/src/async/spawn.h"
#include "ring-core/src/async/watch.h"
