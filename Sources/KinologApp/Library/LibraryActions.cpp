#include "KinologApp/Library/LibraryActions.h"
