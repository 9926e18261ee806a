#include "KinologApp/Library/FlowLayout.h"
