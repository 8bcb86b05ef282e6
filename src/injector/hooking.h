// The patching primitives of the framework in one include.
#pragma once

#include "injector/branch.h"
#include "injector/code_access.h"
#include "injector/protection_guard.h"
#include "injector/scoped.h"
