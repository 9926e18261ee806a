#include "KinologApp/Library/LibraryActionRow.h"
