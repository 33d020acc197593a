#include "quorb/QuorbState.h"

int g_MySystemType = 0;
