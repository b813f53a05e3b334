// Placeholder: declarations are added by the area that implements them.
#pragma once
#include "base.h"
