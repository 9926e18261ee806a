#include "KinologApp/Settings/PreferencesOutputModel.h"
