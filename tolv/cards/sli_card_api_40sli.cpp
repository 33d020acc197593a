// The driver of the 40-port FXS card (three VXT chips): its operation table.
// Its entries are still empty, so a slot of this card type gets the
// results of an empty slot (CardDrvOps.h).
#include "CardDrvOps.h"

extern const VxtDrvOps VxtDrvTable = {};
