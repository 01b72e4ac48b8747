#pragma once
#include "core/task.h"
