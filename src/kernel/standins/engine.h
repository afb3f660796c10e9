// Engine stand-ins: none are left (the board-monitor alert and the
// power-alert latch now reach media through the media operations record).
// The header stays until the engine sources that include it drop it.
#pragma once
