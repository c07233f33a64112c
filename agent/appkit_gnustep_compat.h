// Declarations that macOS's AppKit has and GNUstep's lacks, written from
// Apple's documentation, so that menubar_appkit.mm compiles unchanged against
// GNUstep. Included only when GNUSTEP is defined; never on macOS.
//
// Declaring a selector does not make GNUstep implement it: the facility asks
// `respondsToSelector:` before it uses one of these at run time.
#pragma once

#import <AppKit/AppKit.h>

@interface NSStatusItem (VaultmereGNUstepCompat)
// macOS 10.10: the button that shows the item's image, title and tooltip.
- (NSStatusBarButton*)button;
@end

@interface NSMenuItem (VaultmereGNUstepCompat)
// macOS 10.5: a hidden item takes no room in its menu.
- (BOOL)isHidden;
- (void)setHidden:(BOOL)hidden;
@end

@interface NSApplication (VaultmereGNUstepCompat)
// macOS 10.6: Accessory is an app without a Dock icon or menu bar of its own.
// (GNUstep already has the NSApplicationActivationPolicy type.)
- (BOOL)setActivationPolicy:(NSApplicationActivationPolicy)activationPolicy;
@end

@interface NSImage (VaultmereGNUstepCompat)
// macOS 10.5: a template image is drawn as a mask tinted by the system.
- (BOOL)isTemplate;
- (void)setTemplate:(BOOL)isTemplate;
@end

@interface NSMenu (VaultmereGNUstepCompat)
// macOS 10.6.
- (void)removeAllItems;
@end

// macOS 10.12's name for the application-defined event type.
static const NSEventType NSEventTypeApplicationDefined = NSApplicationDefined;
