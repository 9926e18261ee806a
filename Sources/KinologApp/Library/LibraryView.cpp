#include "KinologApp/Library/LibraryView.h"
