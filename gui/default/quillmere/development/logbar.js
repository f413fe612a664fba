// Counts console errors and warnings and shows them in the developer log bar, where the page
// includes it (development versions only).
(function () {
    'use strict';
    var counts = { error: 0, warn: 0 };
    function show() {
        var bar = document.getElementById('logbar');
        if (!bar) return;
        document.getElementById('logbar-errors').textContent = counts.error;
        document.getElementById('logbar-warnings').textContent = counts.warn;
        bar.style.display = '';
    }
    ['error', 'warn'].forEach(function (kind) {
        var orig = console[kind];
        console[kind] = function () {
            counts[kind]++;
            show();
            return orig.apply(console, arguments);
        };
    });
    window.qmLogbarCounts = counts;
})();
