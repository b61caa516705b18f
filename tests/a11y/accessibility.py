"""Walks the three screens over AT-SPI the way a screen reader user would: every control is
found by the name a user sees, and the path from sign-in through a live session and back is
driven through the controls found (pointer and keys go to where AT-SPI says a control is)."""
import json
import os
import subprocess
import sys
import time

import pyatspi

FIELD_ROLES = {"text", "password text", "entry"}
# A notice that screen readers announce: Qt 6.4 gives it the label role, Qt 6.8 the alert role.
NOTICE_ROLES = {"alert", "label"}


def fail(message):
    """Ends the test; with KESTROVE_A11Y_SHOT set, the screen at that moment is saved there."""
    shot = os.environ.get("KESTROVE_A11Y_SHOT")
    if shot:
        subprocess.run(["import", "-window", "root", shot], check=False)
    sys.exit(message)


def app():
    deadline = time.time() + 30
    while time.time() < deadline:
        desktop = pyatspi.Registry.getDesktop(0)
        for i in range(desktop.childCount):
            a = desktop.getChildAtIndex(i)
            if a is not None and a.name == "kestrove-viewer":
                return a
        time.sleep(0.2)
    fail("the viewer never showed up on the accessibility bus")


def nodes(acc):
    out = []
    try:
        out.append(acc)
        for i in range(acc.childCount):
            c = acc.getChildAtIndex(i)
            if c is not None:
                out.extend(nodes(c))
    except Exception:
        pass
    return out


def showing(acc):
    try:
        return acc.getState().contains(pyatspi.STATE_SHOWING) or acc.getState().contains(pyatspi.STATE_VISIBLE)
    except Exception:
        return False


def role_of(n):
    # at-spi2-core 2.56 calls the push-button role "button": the role is the same.
    return "push button" if n.getRole() == pyatspi.ROLE_PUSH_BUTTON else n.getRoleName()


def matches(n, role, name):
    try:
        roles = {"field": FIELD_ROLES, "notice": NOTICE_ROLES}.get(role, {role})
        return role_of(n) in roles and n.name == name and showing(n)
    except Exception:
        return False


def find(role, name, timeout=30):
    deadline = time.time() + timeout
    while time.time() < deadline:
        for n in nodes(app()):
            if matches(n, role, name):
                return n
        time.sleep(0.2)
    listing = "\n".join("  %s %r" % (role_of(n), n.name) for n in nodes(app()))
    fail("no %s named %r; the viewer shows:\n%s" % (role, name, listing))


def password_field(label):
    """Qt 6.4's AT-SPI bridge publishes password fields without their name: find the one shown
    (the name is checked when the bridge gives one)."""
    deadline = time.time() + 30
    while time.time() < deadline:
        for n in nodes(app()):
            if n.getRoleName() == "password text" and showing(n) and n.name in (label, ""):
                return n
        time.sleep(0.2)
    fail("no password field %r" % label)


def gone(role, name, timeout=30):
    deadline = time.time() + timeout
    while time.time() < deadline:
        if not any(matches(n, role, name) for n in nodes(app())):
            return
        time.sleep(0.2)
    fail("the %s %r is still shown" % (role, name))


def centre(acc):
    e = acc.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
    if e.width <= 0 or e.height <= 0:
        fail("%s %r has no extent on screen" % (acc.getRoleName(), acc.name))
    return e.x + e.width // 2, e.y + e.height // 2


def click(acc):
    x, y = centre(acc)
    subprocess.run(["xdotool", "mousemove", str(x), str(y), "click", "1"], check=True)
    time.sleep(0.3)


def type_into(acc, text):
    click(acc)
    subprocess.run(["xdotool", "key", "ctrl+a"], check=True)
    subprocess.run(["xdotool", "type", "--delay", "30", text], check=True)
    time.sleep(0.3)


def press(acc):
    """Presses a button through its AT-SPI action, as a screen reader does."""
    action = acc.queryAction()
    for i in range(action.nActions):
        if action.getName(i) in ("press", "click", "toggle", "Press", "Toggle"):
            action.doAction(i)
            time.sleep(0.3)
            return
    fail("%s %r offers no press action" % (acc.getRoleName(), acc.name))


def checked(acc):
    return acc.getState().contains(pyatspi.STATE_CHECKED)


def wait_until(what, test, timeout=30):
    deadline = time.time() + timeout
    while time.time() < deadline:
        if test():
            return
        time.sleep(0.2)
    fail("timed out waiting for " + what)


def host_log():
    """What the dev host received, one JSON object per message."""
    with open(os.environ["KESTROVE_HOST_LOG"], encoding="utf-8") as f:
        return [json.loads(line) for line in f if line.endswith("\n")]


def host_texts(channel):
    return [line["text"] for line in host_log() if line.get("channel") == channel]


def labels():
    return {n.name for n in nodes(app()) if n.getRoleName() == "label" and showing(n)}


# Sign-in screen.
find("label", "Sign in to Kestrove")
find("push button", "Continue with Google")
find("label", "or")
email = find("field", "Email")
password = password_field("Password")
sign_in = find("push button", "Sign in")
print("sign-in screen: every control named")
type_into(email, "demo@kestrove.test")
type_into(password, "not-the-password")
shown = labels()
press(sign_in)  # the error line must be readable
wait_until("the sign-in error line", lambda: labels() - shown)
print("sign-in error read out: %r" % sorted(labels() - shown))
type_into(password, "kestrove-demo")
press(sign_in)

# Connect screen.
find("label", "Connect to a machine")
find("label", "demo@kestrove.test")
device = find("field", "Device ID")
switch = find("check box", "Unattended (password)")
connect = find("push button", "Connect")
press(connect)
find("label", "Enter the 9-digit Device ID")
if checked(switch):
    fail("the unattended switch starts on")
press(switch)
wait_until("the switch to turn on", lambda: checked(switch))
press(switch)
wait_until("the switch to turn off", lambda: not checked(switch))
gone("password text", "")
press(switch)
wait_until("the switch to turn on again", lambda: checked(switch))
unattended = password_field("Unattended password")
print("connect screen: every control named, the error line readable")

type_into(unattended, "pw")
type_into(device, "596 465 315")
if device.queryText().getText(0, -1) != "596 465 315":
    fail("the Device ID field reads %r" % device.queryText().getText(0, -1))
press(connect)

# Session screen.
find("label", "v0.4 \u00b7 1280\u00d7720", timeout=60)
find("push button", "Request Control")
find("push button", "Ctrl+Alt+Del")
disconnect = find("push button", "Disconnect")
centre(find("canvas", "Remote screen"))
# Once the picture shows, the status is read once: in the toolbar.
statuses = {"connected", "checking host access\u2026", "authenticating\u2026"}
wait_until("one status text", lambda: len([n for n in nodes(app())
                                            if n.getRoleName() == "label" and showing(n) and n.name in statuses]) == 1)
# The host logs a password masked: that it was the one typed shows in the control it grants.
if not any('"mode":"unattended","password":"********"' in t for t in host_texts("control")):
    fail("the host never got an unattended password: %r" % host_texts("control"))
print("session screen: every control named, the status and the frame size readable")

press(find("push button", "Request Control"))
wait_until("the host to get one control request",
           lambda: host_texts("control").count('{"type":"control-request"}') == 1)
press(find("push button", "Ctrl+Alt+Del"))
wait_until("the host to get Ctrl+Alt+Del once",
           lambda: host_texts("input").count('{"t":"combo","name":"cad"}') == 1)
print("session screen: its buttons work through their press action")

# Where access stands is read out, and changes with it.
find("label", "Access: In control")
toggles = {name: find("check box", name) for name in ("Capture system keys", "Actual size", "Statistics", "Full screen")}
if not checked(toggles["Capture system keys"]):
    fail("the system keys are not captured at the start of a session")
for name in ("Actual size", "Statistics"):
    if checked(toggles[name]):
        fail("%r starts on" % name)
press(toggles["Capture system keys"])
wait_until("the system keys to be released", lambda: not checked(toggles["Capture system keys"]))
press(toggles["Capture system keys"])
wait_until("the system keys to be captured again", lambda: checked(toggles["Capture system keys"]))
press(toggles["Statistics"])
wait_until("the statistics to show", lambda: checked(toggles["Statistics"]))
find("panel", "Statistics")
press(toggles["Statistics"])
wait_until("the statistics to hide", lambda: not checked(toggles["Statistics"]))
press(toggles["Actual size"])
wait_until("one-to-one pixels", lambda: checked(toggles["Actual size"]))
press(toggles["Actual size"])
wait_until("the picture fitted again", lambda: not checked(toggles["Actual size"]))
print("session screen: the access state read out, the toggles named and switched through AT-SPI")

# The send-keys menu opens and sends through AT-SPI; the clipboard tools are named.
press(find("push button", "Send keys"))
press(find("menu item", "Win+L \u2014 lock"))
wait_until("the host to get Win+L once", lambda: host_texts("input").count('{"t":"combo","name":"winl"}') == 1)
find("push button", "Paste as keystrokes")
press(find("push button", "Copy remote picture"))
find("notice", "Remote picture copied to the clipboard (1280\u00d7720)")
print("session screen: the send-keys menu works through AT-SPI, the clipboard tools are named")

press(disconnect)
find("label", "Connect to a machine")
gone("push button", "Disconnect")
if find("field", "Device ID").queryText().getText(0, -1) != "":
    fail("the connect screen after a disconnect is not fresh")
wait_until("the host to see the session stop",
           lambda: any(line.get("type") == "session-stop" for line in host_log()))
print("disconnect: back on the connect screen, and the host saw the session stop")
