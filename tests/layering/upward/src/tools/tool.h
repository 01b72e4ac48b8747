#pragma once
#include "agent/runtime.h"
