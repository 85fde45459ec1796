# shellcheck shell=bash
# USB CDC-ACM gadget helpers for the system test's guest; source this file (bash).
#
# The gadget shows the device's identifiers (0483/5740) with one acm function on the dummy_hcd
# controller pair: the host side sees /dev/ttyACM0 (cdc-acm), the device side /dev/ttyGS0.
# Unbinding the gadget is a USB disconnect, binding it again a re-enumeration.

GADGET_DIR=/sys/kernel/config/usb_gadget/fwu
GADGET_UDC=dummy_udc.0
GADGET_HOST_TTY=/dev/ttyACM0
GADGET_DEVICE_TTY=/dev/ttyGS0

# A sleep without a fork: under emulation every fork and exec costs tens of milliseconds. A read
# from a FIFO that nobody writes to just times out.
gadget_sleep() {
  if [[ -z ${GADGET_SLEEP_FD:-} ]]; then
    local fifo
    fifo=$(mktemp -u "${TMPDIR:-/tmp}/gadget-sleep.XXXXXX") && mkfifo "$fifo" || return 1
    exec {GADGET_SLEEP_FD}<>"$fifo"
    rm -f "$fifo"
  fi
  read -r -t "$1" -u "$GADGET_SLEEP_FD" _ || true
}

# Sets GADGET_NOW to the microseconds since the epoch (no command substitution: no fork).
gadget_now_us() {
  GADGET_NOW=${EPOCHREALTIME/./}
}

# Waits up to $2 seconds (default 10) for the path $1 to exist (want=present) or to be gone
# (want=absent, third argument). Returns 1 on time-out.
gadget_wait_path() {
  local path=$1 limit=${2:-10} want=${3:-present} deadline
  gadget_now_us
  deadline=$((GADGET_NOW + limit * 1000000))
  while :; do
    if [[ $want == present && -e $path ]] || [[ $want == absent && ! -e $path ]]; then
      return 0
    fi
    gadget_now_us
    if ((GADGET_NOW > deadline)); then
      echo "gadget: $path still ${want/present/absent} after ${limit} s" >&2
      return 1
    fi
    gadget_sleep 0.02
  done
}

# Makes the gadget (unbound). Needs configfs mounted and libcomposite, usb_f_acm loaded.
gadget_create() {
  mkdir -p "$GADGET_DIR" || return 1
  (
    cd "$GADGET_DIR" || exit 1
    echo 0x0483 >idVendor
    echo 0x5740 >idProduct
    echo 0x0200 >bcdUSB
    echo 0x0100 >bcdDevice
    # A composite-class device with an IAD, as a CDC-ACM device with its two interfaces is.
    echo 0xEF >bDeviceClass
    echo 0x02 >bDeviceSubClass
    echo 0x01 >bDeviceProtocol
    mkdir -p strings/0x409
    echo "systest" >strings/0x409/manufacturer
    echo "fwu gadget" >strings/0x409/product
    echo "0001" >strings/0x409/serialnumber
    mkdir -p configs/c.1/strings/0x409
    echo "acm" >configs/c.1/strings/0x409/configuration
    echo 100 >configs/c.1/MaxPower
    mkdir -p functions/acm.usb0
    [[ -e configs/c.1/acm.usb0 ]] || ln -s functions/acm.usb0 configs/c.1/
  )
}

# Binds the gadget to the controller (a USB connect) and waits for both ttys.
gadget_bind() {
  echo "$GADGET_UDC" >"$GADGET_DIR/UDC" || return 1
  gadget_wait_path "$GADGET_DEVICE_TTY" 10 && gadget_wait_path "$GADGET_HOST_TTY" 10
}

# Unbinds the gadget (a USB disconnect), if bound, and waits for the host side's tty to go.
gadget_unbind() {
  local udc
  read -r udc <"$GADGET_DIR/UDC"
  if [[ -n $udc ]]; then
    echo "" >"$GADGET_DIR/UDC" || return 1
  fi
  gadget_wait_path "$GADGET_HOST_TTY" 10 absent
}
