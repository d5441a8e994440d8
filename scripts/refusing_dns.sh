# Sourced by the demo and the spool benchmark: starts scripts/refusing_dns.py
# (a DNS server that answers every query at once with REFUSED) and makes it
# the DNS server of the mail-server configuration file given, so that no
# look-up waits for its time-out. Binding port 53 needs root; without it the
# configuration stays as it is and a note says why. Sets refusing_dns_pid.
refusing_dns_pid=""
mailvet_start_refusing_dns() {  # mail-server configuration file, scratch folder
    local config=$1 scratch=$2
    /usr/bin/python3 "$(dirname "${BASH_SOURCE[0]}")/refusing_dns.py" >"$scratch/dns.address" 2>"$scratch/dns.err" &
    refusing_dns_pid=$!
    for _ in $(seq 1 50); do
        [ -s "$scratch/dns.address" ] && break
        kill -0 "$refusing_dns_pid" 2>/dev/null || break
        sleep 0.1
    done
    if [ -s "$scratch/dns.address" ]; then
        sed -i "s|<dns1>[^<]*</dns1>|<dns1>$(cat "$scratch/dns.address")</dns1>|" "$config"
    else
        echo "No DNS server of its own ($(cat "$scratch/dns.err")): each look-up waits for its time-out."
        refusing_dns_pid=""
    fi
}
mailvet_stop_refusing_dns() {
    # The server ends by the signal, so its wait reports 143: that is no
    # failure of the caller, which may run under set -e.
    if [ -n "$refusing_dns_pid" ]; then
        kill "$refusing_dns_pid" 2>/dev/null || true
        wait "$refusing_dns_pid" 2>/dev/null || true
    fi
    refusing_dns_pid=""
    return 0
}
