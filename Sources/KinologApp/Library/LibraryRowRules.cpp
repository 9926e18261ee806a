#include "KinologApp/Library/LibraryRowRules.h"
