/*
 * Gives the shared values their start; position -1 means none yet.
 */
#include "quorb/QuorbState.h"

int g_MySystemType = 0;
int g_MyLinkType = 0;
int g_MyPosition = -1;
int g_PlovexEnabled = 0;
int g_IpcLinkUp = 0;
SkPTmEntity* g_pTmEntity = nullptr;
