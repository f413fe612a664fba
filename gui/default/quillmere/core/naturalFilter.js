angular.module('quillmere.core')
    .filter('natural', function () {
        'use strict';
        return function (input, valid) {
            if (input === undefined || input === null) return input;
            return naturalText(input, valid);
        };
    });
