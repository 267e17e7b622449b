#include "app/TevraProgrammerApplication.h"

START_JUCE_APPLICATION (TEVRAProgrammerApplication)
