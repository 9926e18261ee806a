#include "KinologApp/Library/LibraryRowDelegate.h"
