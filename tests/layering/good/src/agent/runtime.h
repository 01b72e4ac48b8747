#pragma once
#include <vector>
#include "base/error.h"
#include "tools/tool.h"
#include "agent/internal/loop.h"
#include "runtime_parts.h"
